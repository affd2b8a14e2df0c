// The versioned extension installer as the pages use it (onboarding, the model store).
import { invoke } from '../pages/runtime/bridge';

export interface ManifestEntry {
  id: string;
  version: string;
  name: string;
  description: string;
  platforms: Record<string, { url: string; entry: string; checksum: string }>;
}

export interface PluginServiceApi {
  installPlugin(id: string, version: string, url: string, checksum: string): Promise<unknown>;
  setActiveVersion(id: string, version: string): Promise<unknown>;
  getRemoteManifest(): ManifestEntry[];
}

// The built-in list: the OCR helper, whose archives the account service's catalogue also names.
const MANIFEST: ManifestEntry[] = [
  {
    id: 'rapid-ocr-json',
    version: 'v0.2.0',
    name: 'RapidOCR (Local)',
    description: '高效本地 OCR 引擎 (RapidOCR-json)',
    platforms: {
      windows: { url: 'https://orbitane.invalid/plugins/rapid-ocr-json/v0.2.0/windows.zip', entry: 'RapidOCR-json.exe', checksum: '' },
      darwin: { url: 'https://orbitane.invalid/plugins/rapid-ocr-json/v0.2.0/darwin.zip', entry: 'ocr_engine', checksum: '' },
    },
  },
];

export const PluginService: PluginServiceApi = {
  installPlugin: (id, version, url, checksum) => invoke('install_plugin_command', { id, version, url, hash: checksum }),
  setActiveVersion: (id, version) => invoke('set_active_plugin_version', { id, version }),
  getRemoteManifest: () => structuredClone(MANIFEST),
};
