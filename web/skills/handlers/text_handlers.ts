// Text out of images (OCR) and Word documents, for node resources and skills; failures come back
// as texts, never as errors.
import type { Invoke } from '../interop/backend';
import { errorMessage } from '../types';

export interface OcrLine {
  text: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface OcrReader {
  text(imagePath: string): Promise<string>;
  lines(imagePath: string): Promise<OcrLine[]>;
}

export interface WordReader {
  text(filePath: string): Promise<string>;
}

// The backend's OCR: the structured answer {full_text, lines}, its text trimmed of blank lines.
export function backendOcrReader(invoke: Invoke): OcrReader {
  const read = async (imagePath: string) => (await invoke('perform_ocr_structured', { imagePath })) as { full_text?: string; lines?: OcrLine[] };
  return {
    text: async (p) =>
      String((await read(p)).full_text ?? '')
        .split('\n')
        .map((l) => l.trimEnd())
        .filter((l) => l.trim() !== '')
        .join('\n'),
    lines: async (p) => (await read(p)).lines ?? [],
  };
}

export class OcrHandler {
  constructor(private readonly reader: OcrReader) {}

  async extractText(imagePath: string): Promise<string> {
    try {
      return await this.reader.text(imagePath);
    } catch (e) {
      return '[OCR 错误] 无法识别图片: ' + errorMessage(e);
    }
  }

  // The centre of the line equal to `text` (trimmed, any case), else of the shortest line
  // holding it; null when there is none or the image cannot be read.
  async findTextPosition(imagePath: string, text: string): Promise<{ x: number; y: number; matchedText: string } | null> {
    try {
      const lines = await this.reader.lines(imagePath);
      if (!lines.length) return null;
      const target = text.trim().toLowerCase();
      const norm = (l: OcrLine) => l.text.trim().toLowerCase();
      const line = lines.find((l) => norm(l) === target) ?? lines.filter((l) => norm(l).includes(target)).sort((a, b) => a.text.trim().length - b.text.trim().length)[0];
      if (!line) return null;
      return { x: Math.round(line.x + line.width / 2), y: Math.round(line.y + line.height / 2), matchedText: line.text.trim() };
    } catch {
      return null;
    }
  }
}

export class WordHandler {
  constructor(private readonly reader: WordReader) {}

  async extractText(filePath: string): Promise<string> {
    try {
      return await this.reader.text(filePath);
    } catch (e) {
      return '[错误] 无法解析 Word 文档: ' + errorMessage(e);
    }
  }
}
