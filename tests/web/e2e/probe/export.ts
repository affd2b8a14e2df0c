// A page with the document exporters over the page's own host (the shell's files and dialog, the
// interface's fonts, charts drawn in the page), at the test's hand.
import { createExporters, pageExportHost } from '../../../../web/flow/export';

const notices: { message: string; kind: string }[] = [];
const exporters = createExporters(pageExportHost((message, kind) => notices.push({ message, kind })));
const api = { exporters, notices };
export type ExportProbe = typeof api;
(window as unknown as { __export: ExportProbe }).__export = api;
