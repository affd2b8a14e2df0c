// The document parsers at the test's hand, over the program's files and commands as a window
// has them: the PDF reader in its worker, scanned pages drawn on a canvas and read by OCR.
import { invoke } from '../../../../web/pages/runtime/bridge';
import { documentFiles as files } from '../../../../web/entries/services';
import { PdfParser, loadPdfJs } from '../../../../web/flow/parsers/pdf';

const api = {
  pdf: (path: string) => new PdfParser({ invoke, files }).parse(path),
  inWorker: async () => !!(await loadPdfJs()).GlobalWorkerOptions.workerPort,
};
export type ParsersProbe = typeof api;
(window as unknown as { __parsers: ParsersProbe }).__parsers = api;
