export { AppHandler, applicationAsset, type AppNodeInput, type NodeAsset } from './app_handler';
export { BrowserHandler, type BrowserNodeInput } from './browser_handler';
export { DEFAULT_SCRIPT_TIMEOUT_MS, SANDBOX_WORKER_URL, runInSandbox, type SandboxEnv } from './sandbox';
export { ScriptHandler, scriptTimeoutOf, type ScriptHandlerDeps, type ScriptNodeInput } from './script_handler';
export { OcrHandler, WordHandler, backendOcrReader, type OcrLine, type OcrReader, type WordReader } from './text_handlers';
