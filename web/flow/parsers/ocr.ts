// Text recognition of images through the backend, and the cleaning of its raw text.
import { defaultSleep, errorText, type Invoke } from './deps';

const CJK = '\\u4e00-\\u9fff';
const CJK_PUNCT = '，。！？；：、“”‘’（）《》【】…—';
const UNITS = '元米克斤个次人天年月日时分秒%℃';

export interface CleanOptions {
  preserveLayout?: boolean;
}

export function cleanOcrText(raw: string, options: CleanOptions = {}): string {
  let t = raw;
  const between = (a: string, b: string) => new RegExp(`([${a}])[ \\t\\u3000]+(?=[${b}])`, 'g');
  // Run each rule until stable: "中 文 字" needs two passes for overlapping pairs.
  for (const re of [between(CJK, CJK), between(CJK, CJK_PUNCT), between(CJK_PUNCT, CJK), between('0-9０-９', UNITS)]) {
    let prev;
    do {
      prev = t;
      t = t.replace(re, '$1');
    } while (t !== prev);
  }
  if (!options.preserveLayout) t = t.replace(/[ \t]+/g, ' ');
  t = t
    .split('\n')
    .map((l) => l.trim())
    .join('\n');
  t = t.replace(/\n{3,}/g, '\n\n');
  t = t.replace(/[０-９]/g, (d) => String.fromCharCode(d.charCodeAt(0) - 0xfee0));
  t = t.replace(/([，。！？])\1+/g, '$1');
  return t.trim();
}

export interface OcrOptions extends CleanOptions {
  cleanText?: boolean;
}

export interface OcrLine {
  text: string;
  [key: string]: unknown;
}

export interface StructuredOcr {
  full_text: string;
  lines: OcrLine[];
}

export interface OcrDeps {
  invoke: Invoke;
  sleep?: (ms: number) => Promise<void>;
}

export class OcrParser {
  constructor(private readonly deps: OcrDeps) {}

  async parse(imagePath: string, options: OcrOptions = {}): Promise<string> {
    let text: string;
    try {
      text = String((await this.deps.invoke('perform_ocr', { imagePath })) ?? '');
    } catch (e) {
      throw new Error('OCR 识别失败: ' + errorText(e));
    }
    return options.cleanText === false ? text : cleanOcrText(text, options);
  }

  async parseStructured(imagePath: string): Promise<StructuredOcr> {
    const sleep = this.deps.sleep ?? defaultSleep;
    let last: unknown;
    for (let attempt = 1; attempt <= 3; attempt++) {
      try {
        const r = (await this.deps.invoke('perform_ocr_structured', { imagePath })) as Partial<StructuredOcr> | null;
        const lines = (r?.lines ?? []).map((l) => ({ ...l, text: cleanOcrText(String(l.text ?? '')) }));
        return { ...r, full_text: cleanOcrText(String(r?.full_text ?? '')), lines };
      } catch (e) {
        last = e;
        if (attempt < 3) await sleep(errorText(e).includes('File not found') ? 300 * attempt : 100);
      }
    }
    throw new Error('结构化 OCR 识别失败: ' + errorText(last));
  }
}
