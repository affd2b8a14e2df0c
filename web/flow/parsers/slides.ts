// Slide decks: the text runs of each slide, in slide order.
import { errorText } from './deps';
import { InflateBudget, openZip, readEntryText } from './zip_budget';

const SLIDE = /^ppt\/slides\/slide(\d+)\.xml$/;

function slideText(xml: string): string {
  const runs = (re: RegExp) => [...xml.matchAll(re)].map((m) => decodeXml(m[1]));
  let texts = runs(/<a:t(?:\s[^>]*)?>([^<]*)<\/a:t>/g);
  if (!texts.length) texts = runs(/<t(?:\s[^>]*)?>([^<]*)<\/t>/g);
  return texts.filter((t) => t.trim()).join('\n');
}

export function decodeXml(s: string): string {
  return s.replace(/&(lt|gt|amp|quot|apos|#\d+|#x[0-9a-fA-F]+);/g, (all, e: string) => {
    if (e === 'lt') return '<';
    if (e === 'gt') return '>';
    if (e === 'amp') return '&';
    if (e === 'quot') return '"';
    if (e === 'apos') return "'";
    const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return Number.isFinite(code) && code <= 0x10ffff ? String.fromCodePoint(code) : all;
  });
}

export class SlidesParser {
  async parse(bytes: Uint8Array | ArrayBuffer): Promise<string> {
    try {
      const zip = await openZip(bytes);
      const budget = new InflateBudget();
      const slides = Object.keys(zip.files)
        .map((n) => [n, SLIDE.exec(n)] as const)
        .filter((e): e is readonly [string, RegExpExecArray] => e[1] !== null)
        .map(([n, m]) => ({ name: n, number: Number(m[1]) }))
        .sort((a, b) => a.number - b.number);
      const parts: string[] = [];
      for (const s of slides) {
        const text = slideText((await readEntryText(zip, s.name, budget)) ?? '');
        if (text.trim()) parts.push('### 第 ' + s.number + ' 页\n\n' + text);
      }
      if (!parts.length) return '> ⚠️ 未在文件中检测到幻灯片内容。';
      return parts.join('\n\n---\n\n');
    } catch (e) {
      throw new Error('PPT 解析失败: ' + errorText(e));
    }
  }
}
