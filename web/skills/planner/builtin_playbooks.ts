// The playbooks every page loads. Their trigger words and extraction patterns are the sentences
// users actually type for these tasks.
import type { SkillName } from '../catalogue';
import type { Playbook, PlaybookStep } from './playbooks';

// The built-in playbooks call only skills of the catalogue.
type BuiltinStep = PlaybookStep & { skill: SkillName };

// The result page of each search engine the search playbook knows, the query appended encoded.
export const SEARCH_ADDRESSES: Record<string, string> = {
  百度: 'https://www.baidu.com/s?wd=',
  谷歌: 'https://www.google.com/search?q=',
  google: 'https://www.google.com/search?q=',
  bing: 'https://www.bing.com/search?q=',
  必应: 'https://www.bing.com/search?q=',
};

const META = { author: 'orbitane', lastTested: '2026-12-01', platform: 'desktop', successRate: 0.9 };
const REPLAN = { strategy: 'ai_replan' as const, reason: '预案执行失败时交由 AI 重新规划' };

// The contact's name stops before the verb; the message is what follows the first 说 or colon
// after the verb (or the verb itself), without its quotation marks.
const CONTACT = '(?:给|跟|找|告诉|通知|发给|发送给|联系)\\s*([^\\s,，。！!?？发说告通]{1,20})\\s*(?:发|说|告)';
const MESSAGE = '(?:发送?|说|告诉|通知)(?:.*?(?:说|:|：))?[:：,，]?\\s*["「『]?(.+?)["」』]?$';

function messaging(id: string, name: string, app: string, appPattern: string, keywords: string[]): Playbook {
  const steps: BuiltinStep[] = [
    { skill: 'app.open', params: { appName: app }, description: '打开' + app, waitAfterMs: 1500 },
    { skill: 'sys.window_manage', params: { title: app, action: 'focus' }, description: '激活' + app + '窗口' },
    { skill: 'input.shortcut', params: { modifiers: ['ctrl'], key: 'f' }, description: '打开联系人搜索' },
    { skill: 'input.type', params: { text: '{{contactName}}', method: 'paste' }, description: '输入联系人名称' },
    { skill: 'input.key', params: { key: 'enter' }, description: '进入会话', waitAfterMs: 500 },
    { skill: 'input.type', params: { text: '{{message}}', method: 'paste' }, description: '输入消息内容' },
    { skill: 'input.key', params: { key: 'enter' }, description: '发送消息' },
  ];
  return {
    id,
    name,
    description: '打开' + app + '，搜索联系人并发送一条消息',
    version: '1.0',
    triggers: {
      keywords,
      patterns: [
        '(?:用|打开)?' + appPattern + '.*(?:发|发送|告诉|通知|说).*',
        '(?:给|跟).*(?:发|说|告诉).*(?:' + appPattern + '|消息)',
        '(?:在|去|通过)' + appPattern + '.*(?:告诉|通知|发|说).*',
      ],
      requiredContext: ['contactName', 'message'],
    },
    variables: {
      contactName: { source: 'prompt_extract', description: '联系人名称', extractPattern: CONTACT },
      message: { source: 'prompt_extract', description: '消息内容', extractPattern: MESSAGE },
    },
    steps,
    fallback: REPLAN,
    metadata: { ...META, notes: '联系人搜索框由 Ctrl+F 打开' },
  };
}

const URL = 'https?:\\/\\/[^\\s，。！？]+';

export function builtinPlaybooks(addresses: Record<string, string> = SEARCH_ADDRESSES): Playbook[] {
  return [
    messaging('chat.wechat_send', '微信发送消息', '微信', '微信', ['微信']),
    messaging('chat.qq_send', 'QQ 发送消息', 'QQ', '[Qq][Qq]', ['QQ', 'qq']),
    {
      id: 'media.play_video',
      name: '播放本地视频',
      description: '用默认播放器打开本地视频并最大化',
      version: '1.0',
      triggers: {
        keywords: ['播放', '看视频', '看电影', '播放视频', '播放电影'],
        patterns: ['(?:播放|打开|看|放).*(?:视频|电影|影片|动画|影视|片)', '(?:视频|电影|影片).*(?:播放|打开|看|放)'],
        requiredContext: ['videoPath'],
      },
      variables: {
        videoPath: { source: 'prompt_extract', description: '视频文件路径', extractPattern: '((?:[a-z]:[\\\\/]|/)[^\\s"\'「」『』，。！？]*?\\.(?:mp4|mkv|avi|mov|wmv|flv|webm|rmvb|ts))(?![a-z0-9])' },
      },
      steps: [
        { skill: 'app.open', params: { appName: '{{videoPath}}' }, description: '用默认播放器打开视频', waitAfterMs: 1500 },
        { skill: 'sys.window_manage', params: { title: '', action: 'maximize' }, description: '最大化播放窗口' },
      ] satisfies BuiltinStep[],
      fallback: REPLAN,
      metadata: META,
    },
    {
      id: 'media.play_music',
      name: '播放本地音乐',
      description: '用默认播放器打开本地音频文件',
      version: '1.0',
      triggers: {
        keywords: ['播放音乐', '听歌', '听音乐', '放歌', '放音乐'],
        patterns: ['(?:播放|打开|听|放).*(?:音乐|歌曲|歌|曲子|音频)', '(?:音乐|歌曲|歌).*(?:播放|打开|听|放)'],
        requiredContext: ['audioPath'],
      },
      variables: {
        audioPath: { source: 'prompt_extract', description: '音频文件路径', extractPattern: '((?:[a-z]:[\\\\/]|/)[^\\s"\'「」『』，。！？]*?\\.(?:mp3|flac|wav|aac|ogg|wma|m4a|ape))(?![a-z0-9])' },
      },
      steps: [{ skill: 'app.open', params: { appName: '{{audioPath}}' }, description: '用默认播放器打开音乐' }] satisfies BuiltinStep[],
      fallback: REPLAN,
      metadata: META,
    },
    {
      id: 'browser.read_web_content',
      name: '读取网页内容',
      description: '抓取网页的正文内容',
      version: '1.0',
      triggers: {
        keywords: ['读取网页', '网页内容', '总结网页', '分析网页', '抓取网页', '获取网页', 'URL', 'http://', 'https://'],
        patterns: ['(?:读取|获取|抓取|总结|分析|看看|查看)\\s*' + URL, URL + '\\s*(?:的)?(?:内容|摘要|总结|分析|提取)', '^\\s*' + URL + '\\s*$'],
        requiredContext: ['url'],
      },
      variables: {
        url: { source: 'prompt_extract', description: '网页地址', extractPattern: '(' + URL + ')' },
        maxLength: { source: 'prompt_extract', description: '最大字符数', extractPattern: '(?:最多|限制|不超过)\\s*(\\d{3,6})\\s*(?:字符|字)?', defaultValue: '50000', numeric: true },
      },
      steps: [{ skill: 'web.fetch_content', params: { url: '{{url}}', maxLength: '{{maxLength}}' }, description: '抓取网页内容' }] satisfies BuiltinStep[],
      fallback: REPLAN,
      metadata: META,
    },
    {
      id: 'browser.search_info',
      name: '搜索引擎查找信息',
      description: '在浏览器中打开搜索结果页并截图',
      version: '1.0',
      triggers: {
        keywords: ['搜索', '百度', '谷歌', 'Google', 'Bing', '搜一下', '查一下'],
        patterns: [
          '^(?:帮我|帮忙)?(?:搜索|搜一下|查一下|查找|搜一搜|google|百度|bing)\\s*\\S+',
          '(?:打开|去).*(?:百度|谷歌|google|bing|必应).*(?:搜|查|找)',
          '(?:上网|浏览器).*(?:搜|查|找)',
        ],
        requiredContext: ['searchQuery'],
      },
      variables: {
        searchQuery: { source: 'prompt_extract', description: '搜索内容', extractPattern: '(?:搜索|搜一下|查一下|查找|搜一搜|google|百度|bing)\\s*(.+?)[。！!？?]*$' },
        engine: { source: 'prompt_extract', description: '搜索引擎', extractPattern: '(百度|谷歌|Google|google|Bing|bing|必应)', defaultValue: '百度' },
      },
      derive: (v): Record<string, string> => {
        const base = addresses[v.engine?.toLowerCase() ?? ''] ?? addresses[v.engine ?? ''] ?? addresses['百度'] ?? Object.values(addresses)[0] ?? '';
        return v.searchQuery ? { searchUrl: base + encodeURIComponent(v.searchQuery) } : {};
      },
      steps: [
        { skill: 'app.open', params: { appName: '{{searchUrl}}' }, description: '在浏览器中打开搜索结果页', waitAfterMs: 2000 },
        { skill: 'screen.capture', params: {}, description: '截取搜索结果' },
      ] satisfies BuiltinStep[],
      fallback: REPLAN,
      metadata: META,
    },
  ];
}
