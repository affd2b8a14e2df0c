// The document parsers at the test's hand, over the program's files and commands as a window
// has them: the PDF reader in its worker, scanned pages drawn on a canvas and read by OCR.
import { invoke } from '../../../../web/pages/runtime/bridge';
import { orbitane } from '../../../../web/api/global';
import { PdfParser, loadPdfJs } from '../../../../web/flow/parsers/pdf';

const fs = () => orbitane().fs!;
const TEMP_DIR = 12;
const files = {
  readFile: (p: string) => fs().readFile(p),
  writeFile: (p: string, d: Uint8Array) => fs().writeFile(p, d),
  remove: (p: string) => fs().remove(p),
  tempDir: () => invoke('plugin:path|resolve_directory', { directory: TEMP_DIR }),
};

const api = {
  pdf: (path: string) => new PdfParser({ invoke, files }).parse(path),
  inWorker: async () => !!(await loadPdfJs()).GlobalWorkerOptions.workerPort,
};
export type ParsersProbe = typeof api;
(window as unknown as { __parsers: ParsersProbe }).__parsers = api;
