// The onboarding's component installer over a scripted backend: the checks (an engine file under
// 1 MiB is not installed, the embedding model's files count), the overall progress, the mapped
// progress of each installer, components without a download source left out with their reasons,
// the knowledge component's sources in order, cancelled installs.
import { describe, expect, it } from 'vitest';
import { COMPONENTS, useComponentInstaller, NO_CHECKSUM, noSourceText, type InstallerDeps } from '../../../web/windows/onboarding/component_installer';

type Script = Record<string, (args: Record<string, unknown>, progress: (m: string) => void) => unknown>;

function installer(script: Script, catalogue: unknown[] | Error = []) {
  const calls: string[] = [];
  const bars: string[] = [];
  const deps: InstallerDeps = {
    async call(cmd, args = {}, onProgress) {
      calls.push(cmd + (Object.keys(args).length ? ' ' + JSON.stringify(args) : ''));
      const run = script[cmd];
      if (!run) throw new Error(`unscripted ${cmd}`);
      return run(args, (m) => {
        onProgress?.(m);
        bars.push(`${cmd} ${m} -> ${JSON.stringify(Object.fromEntries(COMPONENTS.map((c) => [c.id, inst.items[c.id].progress])))}`);
      });
    },
    fetchCatalogue: async () => {
      if (catalogue instanceof Error) throw catalogue;
      return catalogue;
    },
    initKnowledgeClient: async () => {},
    installPlugin: async (id, version, url, checksum) => void calls.push(`installPlugin ${id} ${version} ${url} ${checksum}`),
    setActiveVersion: async (id, version) => void calls.push(`setActive ${id} ${version}`),
    setInterval: () => 0,
    clearInterval: () => {},
    log: { info: () => {}, warn: () => {}, error: () => {} },
  };
  const inst = useComponentInstaller(deps);
  return { inst, calls, bars };
}

const missing: Script = {
  get_engine_status: () => ({ installed: true, exe_file_size: 1_048_575 }),
  verify_ocr_installation: () => false,
  plugin_kb_get_status: () => ({ store_initialized: true, model_loaded: false }),
  verify_python_installation: () => true,
};

describe('component installer', () => {
  it('an engine file under 1 MiB is not installed; overall progress is the mean', async () => {
    const { inst } = installer(missing);
    await inst.checkAllStatus();
    expect(COMPONENTS.map((c) => inst.items[c.id].status)).toEqual(['idle', 'idle', 'idle', 'ready']);
    expect(inst.state.overallStatus).toBe('idle');
    inst.items['ocr-engine'].status = 'ready';
    inst.items['llama-engine'].progress = 30;
    expect(inst.overallProgress.value).toBe(58);
    // The model's files on disk make the knowledge component ready before anything loads them.
    const withFiles = installer({ ...missing, plugin_kb_get_status: () => ({ store_initialized: false, model_loaded: false, model_files: true }) });
    await withFiles.inst.checkAllStatus();
    expect(withFiles.inst.items['rag-engine'].status).toBe('ready');
  });

  it('with no catalogue, every missing component is left out with its reason and nothing holds the start', async () => {
    const { inst, calls } = installer({ ...missing, verify_python_installation: () => false }, new Error('offline'));
    await inst.checkAllStatus();
    expect(await inst.installAll()).toBe('ready');
    expect(calls.filter((c) => c.startsWith('install'))).toEqual([]);
    expect(COMPONENTS.map((c) => [inst.items[c.id].status, inst.items[c.id].error])).toEqual([
      ['unavailable', noSourceText(COMPONENTS[0])],
      ['unavailable', '未配置 OCR 下载地址，请在后台管理中设置'],
      ['unavailable', '未配置知识库模型下载源，请在后台管理中设置'],
      ['unavailable', noSourceText(COMPONENTS[3])],
    ]);
    expect(noSourceText(COMPONENTS[0])).toBe('此版本未提供「LLM 本地运行环境」的下载源，可将 llama-server 放入 PATH 后重试');
    expect(inst.unavailable.value.map((c) => c.id)).toEqual(['llama-engine', 'ocr-engine', 'rag-engine', 'python-engine']);
    expect(inst.state.errorMessage).toBe('');
  });

  it('the engine installs from the catalogue with its checksum, its progress mapped onto the bar', async () => {
    const { inst, calls, bars } = installer(
      {
        ...missing,
        install_engine: (_a, p) => {
          p('starting');
          p('downloading:50');
          p('retrying:1');
          p('downloading:100');
          p('extracting');
          p('completed');
          return 'ok';
        },
      },
      [{ componentId: 'llama-server', downloadUrls: ['https://cdn.example/llama-linux.zip'], checksum: 'c0' }],
    );
    await inst.checkAllStatus();
    expect(await inst.installAll()).toBe('ready');
    expect(calls).toContain('install_engine {"urls":["https://cdn.example/llama-linux.zip"],"sha256":"c0"}');
    expect(bars.filter((b) => b.startsWith('install_engine')).map((b) => JSON.parse(b.split(' -> ')[1])['llama-engine'])).toEqual([30, 63, 30, 95, 95, 100]);
    expect(inst.items['llama-engine'].status).toBe('ready');
    expect(inst.items['ocr-engine'].status).toBe('unavailable');
    expect(inst.items['rag-engine'].status).toBe('unavailable');
  });

  it('the knowledge component tries a mirror, then a ".zip" package, in catalogue order, and stops at the first success', async () => {
    const { inst, calls } = installer(
      {
        ...missing,
        plugin_kb_set_mirror: () => {
          throw new Error('mirror down');
        },
        plugin_kb_install_rag_engine: (_a, p) => (p('downloading:40'), p('extracting'), 'ok'),
        plugin_kb_init_model: () => 'ok',
      },
      [
        { componentId: 'bge-m3', downloadUrls: ['https://mirror.example/hub', 'https://cdn.example/rag.zip', 'https://never.example/x.zip'], checksum: 'c1'.repeat(32) },
        { componentId: 'rapidocr', downloadUrls: '["https://cdn.example/ocr.zip"]', version: 'v3', checksum: 'c2' },
        { componentId: 'llama-server', downloadUrls: ['https://cdn.example/engine.zip'] },
      ],
    );
    await inst.checkAllStatus();
    await inst.installAll();
    expect(calls.filter((c) => /mirror|rag_engine|init_model|installPlugin|setActive/.test(c))).toEqual([
      'installPlugin rapid-ocr-json v3 https://cdn.example/ocr.zip c2',
      'setActive rapid-ocr-json v3',
      'plugin_kb_set_mirror {"url":"https://mirror.example/hub"}',
      `plugin_kb_install_rag_engine {"url":"https://cdn.example/rag.zip","sha256":"${'c1'.repeat(32)}"}`,
      'plugin_kb_init_model {"projectId":"global","modelName":"BAAI/bge-m3"}',
    ]);
    expect(inst.items['rag-engine'].status).toBe('ready');
    // A catalogue entry with downloads but no checksum is not installed.
    expect(inst.items['llama-engine'].status).toBe('error');
    expect(inst.items['llama-engine'].error).toBe(NO_CHECKSUM);
    expect(calls.some((c) => c.startsWith('install_engine'))).toBe(false);
    expect(inst.state.overallStatus).toBe('error');
    expect(inst.state.errorMessage).toBe(`LLM 本地运行环境 安装失败: ${NO_CHECKSUM}`);
  });

  it('a cancelled install resets the component and fails with "安装被取消"; the retry installs only what is not ready', async () => {
    let stop = true;
    const { inst, calls } = installer(
      { ...missing, verify_ocr_installation: () => true, plugin_kb_get_status: () => ({ store_initialized: true, model_loaded: true }), install_engine: () => (stop ? 'Stopped' : 'ok') },
      [{ componentId: 'llama-server', downloadUrls: ['https://cdn.example/llama-linux.zip'], checksum: 'c0' }],
    );
    await inst.checkAllStatus();
    expect(await inst.installAll()).toBe('error');
    expect(inst.items['llama-engine'].status).toBe('idle');
    expect(inst.state.errorMessage).toBe('LLM 本地运行环境 安装失败: 安装被取消');
    stop = false;
    calls.length = 0;
    expect(await inst.installAll()).toBe('ready');
    expect(calls.filter((c) => c.startsWith('install')).map((c) => c.split(' ')[0])).toEqual(['install_engine']);
    expect(inst.overallProgress.value).toBe(100);
  });
});
