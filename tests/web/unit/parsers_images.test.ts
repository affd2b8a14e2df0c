// The icon helpers' geometry, and their answers when the image cannot be decoded (the drawing
// itself needs a page's canvas).
import { describe, expect, it } from 'vitest';
import { applyRoundedCorners, centredSquare, compressImage, fitWithin } from '../../../web/flow/parsers/images';

describe('image helpers', () => {
  it.each([
    [[3840, 2160], { width: 1920, height: 1080 }],
    [[1000, 4000], { width: 480, height: 1920 }],
    [[800, 600], { width: 800, height: 600 }],
  ])('fits %j within 1920 pixels', ([w, h], size) => expect(fitWithin(w, h)).toEqual(size));

  it('crops the centred square', () => {
    expect(centredSquare(300, 200)).toEqual({ x: 50, y: 0, side: 200 });
    expect(centredSquare(100, 160)).toEqual({ x: 0, y: 30, side: 100 });
  });

  it('keeps an image it cannot decode, and refuses it as an icon', async () => {
    const bytes = new Uint8Array([1, 2, 3]);
    const kept = await compressImage(bytes);
    expect(new Uint8Array(await kept.arrayBuffer())).toEqual(bytes);
    const written: string[] = [];
    const files = { readFile: async () => bytes, writeFile: async (p: string) => void written.push(p) };
    await expect(applyRoundedCorners(files, '/a.bin', '/icon.png')).rejects.toThrow('图片加载失败，可能不是合法的图片格式');
    expect(written).toEqual([]);
  });
});
