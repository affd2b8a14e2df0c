// The in-place editor of a mini-app page opened in the program's window: texts become editable,
// pictures can be replaced or deleted, and the page is written back to its package or file. It
// appears only inside the program and only for a page opened with its `kite_path`.

export interface NewAsset {
  name: string;
  path: string;
}

interface ShellApi {
  core?: { invoke?: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>; convertFileSrc?: (path: string) => string };
  dialog?: { open(options: Record<string, unknown>): Promise<string | string[] | null> };
}

type EditorWindow = Window & typeof globalThis & { __ORBITANE__?: ShellApi };

const EDITABLE = 'p, span, h1, h2, h3, h4, h5, h6, li, td, th';
const BAR_ID = 'ob-visual-editor-bar';
const TOOLBAR_ID = 'ob-visual-editor-toolbar';
const STYLE_ID = 'ob-visual-editor-style';
const MARK = 'data-ob-img-id';
const DELETED = 'data-ob-deleted';
const NEW_NAME = 'data-ob-new-name';
const NEW_PATH = 'data-ob-new-path';
const HOVER = 'ob-img-hover';
const EDITED = 'ob-editable';

const STYLE = `.${EDITED}{outline:1px dashed rgba(79,110,247,.6);outline-offset:2px;cursor:text}
.${EDITED}:focus{outline:2px solid #4f6ef7}
img.${HOVER}{outline:3px solid #4f6ef7;cursor:pointer}
#${TOOLBAR_ID}{position:absolute;display:none;gap:6px;z-index:2147483646;transform:translateX(-50%)}
#${TOOLBAR_ID} button{border:none;border-radius:6px;padding:4px 10px;background:#1f2329;color:#fff;font:13px system-ui,sans-serif;cursor:pointer}`;

const BAR_STYLE =
  'position:fixed;top:12px;right:12px;z-index:2147483647;display:flex;gap:8px;font:13px system-ui,sans-serif';
const BUTTON_STYLE = 'border:none;border-radius:8px;padding:6px 12px;background:#4f6ef7;color:#fff;cursor:pointer;box-shadow:0 2px 8px rgba(0,0,0,.2)';

const IMAGE_TYPES = ['png', 'jpg', 'jpeg', 'webp', 'gif'];

const baseName = (p: string) => p.split(/[\\/]/).pop() ?? p;
const isPackage = (p: string) => /\.(kite|obapp)$/i.test(p);

// The picture shown for a deleted image: its size kept within bounds, a dashed frame, two lines.
export function deletedPicture(width: number, height: number): string {
  const w = Math.max(Math.round(width) || 180, 150);
  const h = Math.max(Math.round(height) || 120, 100);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
    `<rect x="1" y="1" width="${w - 2}" height="${h - 2}" rx="6" fill="#f5f6f8" stroke="#9aa0aa" stroke-width="2" stroke-dasharray="6 4"/>` +
    `<text x="50%" y="45%" text-anchor="middle" font-size="14" fill="#6b7280">📷 图片已删除</text>` +
    `<text x="50%" y="62%" text-anchor="middle" font-size="12" fill="#9aa0aa">(鼠标移入或点击可替换)</text></svg>`;
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
}

// An image source that points into the page's own "assets/" folder through the program's file
// address: written back as the relative name, so the saved page does not hold this machine's paths.
export function portableSource(src: string): string {
  const m = /^(?:asset:\/\/localhost|https?:\/\/asset\.localhost)\/([^?#]*)/.exec(src);
  if (!m) return src;
  let path: string;
  try {
    path = decodeURIComponent(m[1]).replace(/\\/g, '/');
  } catch {
    return src;
  }
  const at = path.lastIndexOf('/assets/');
  return at >= 0 ? 'assets/' + path.slice(at + '/assets/'.length) : src;
}

export class OrbitaneVisualEditor {
  readonly kitePath: string | null;
  readonly inShell: boolean;
  editing = false;
  newAssets: NewAsset[] = [];
  private hideTimer: number | null = null;
  private hovered: HTMLImageElement | null = null;

  constructor(private readonly win: EditorWindow) {
    this.kitePath = new URLSearchParams(win.location?.search ?? '').get('kite_path');
    this.inShell = !!win.__ORBITANE__?.core;
    if (!this.inShell || !this.kitePath) return;
    const add = () => this.addBar();
    if (win.document.readyState === 'loading') win.document.addEventListener('DOMContentLoaded', add);
    else add();
    win.setTimeout(add, 800);
    // In edit mode a click on a link edits its text instead of leaving the page.
    win.document.addEventListener(
      'click',
      (e) => {
        if (this.editing && (e.target as Element | null)?.closest?.('a') && !(e.target as Element).closest(`#${BAR_ID}, #${TOOLBAR_ID}`)) e.preventDefault();
      },
      true,
    );
  }

  private get doc(): Document {
    return this.win.document;
  }

  addBar(): void {
    if (this.doc.getElementById(BAR_ID) || !this.doc.body) return;
    const bar = this.doc.createElement('div');
    bar.id = BAR_ID;
    bar.setAttribute('style', BAR_STYLE);
    const main = this.button('🎨 进入编辑', () => void (this.editing ? this.save() : this.enter()));
    main.dataset.role = 'edit';
    const cancel = this.button('❌ 取消', () => this.cancel());
    cancel.dataset.role = 'cancel';
    cancel.style.display = 'none';
    bar.append(main, cancel);
    this.doc.body.append(bar);
  }

  private button(label: string, onClick: () => void): HTMLButtonElement {
    const b = this.doc.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.setAttribute('style', BUTTON_STYLE);
    b.addEventListener('click', onClick);
    return b;
  }

  private barButton(role: string): HTMLButtonElement | null {
    return this.doc.querySelector(`#${BAR_ID} [data-role="${role}"]`);
  }

  enter(): void {
    this.editing = true;
    this.newAssets = [];
    if (!this.doc.getElementById(STYLE_ID)) {
      const style = this.doc.createElement('style');
      style.id = STYLE_ID;
      style.textContent = STYLE;
      (this.doc.head ?? this.doc.body).append(style);
    }
    const bar = this.doc.getElementById(BAR_ID);
    this.doc.querySelectorAll<HTMLElement>(EDITABLE).forEach((e) => {
      if (bar?.contains(e)) return;
      e.contentEditable = 'true';
      e.classList.add(EDITED);
    });
    const now = Date.now();
    this.doc.querySelectorAll<HTMLImageElement>('img').forEach((img, i) => {
      if (img.hasAttribute(MARK)) return;
      img.setAttribute(MARK, `${i}_${now}`);
      img.addEventListener('mouseenter', () => this.showToolbar(img));
      img.addEventListener('mouseleave', () => this.hideToolbarSoon());
      img.addEventListener('click', (e) => {
        if (!this.editing) return;
        e.preventDefault();
        e.stopPropagation();
        void this.replace(img);
      });
    });
    const edit = this.barButton('edit');
    if (edit) edit.textContent = '💾 保存并写包';
    const cancel = this.barButton('cancel');
    if (cancel) cancel.style.display = '';
  }

  private toolbar(): HTMLElement {
    let bar = this.doc.getElementById(TOOLBAR_ID);
    if (bar) return bar;
    bar = this.doc.createElement('div');
    bar.id = TOOLBAR_ID;
    const replace = this.doc.createElement('button');
    replace.type = 'button';
    replace.textContent = '📷 替换图片';
    replace.dataset.role = 'replace';
    const remove = this.doc.createElement('button');
    remove.type = 'button';
    remove.textContent = '🗑️ 删除';
    remove.dataset.role = 'delete';
    replace.addEventListener('click', () => this.hovered && void this.replace(this.hovered));
    remove.addEventListener('click', () => this.hovered && this.remove(this.hovered));
    bar.addEventListener('mouseenter', () => this.keepToolbar());
    bar.addEventListener('mouseleave', () => this.hideToolbarSoon());
    bar.append(replace, remove);
    this.doc.body.append(bar);
    return bar;
  }

  private keepToolbar(): void {
    if (this.hideTimer !== null) this.win.clearTimeout(this.hideTimer);
    this.hideTimer = null;
  }

  private showToolbar(img: HTMLImageElement): void {
    if (!this.editing) return;
    this.keepToolbar();
    this.hovered?.classList.remove(HOVER);
    this.hovered = img;
    img.classList.add(HOVER);
    const bar = this.toolbar();
    const r = img.getBoundingClientRect();
    bar.style.left = r.left + this.win.scrollX + r.width / 2 + 'px';
    bar.style.top = r.top + this.win.scrollY + 8 + 'px';
    bar.style.display = 'flex';
  }

  private hideToolbarSoon(): void {
    this.keepToolbar();
    this.hideTimer = this.win.setTimeout((): void => {
      this.hideTimer = null;
      const bar = this.doc.getElementById(TOOLBAR_ID);
      if (bar) bar.style.display = 'none';
      this.hovered?.classList.remove(HOVER);
      this.hovered = null;
    }, 150) as unknown as number;
  }

  private assetUrl(path: string): string {
    const convert = this.win.__ORBITANE__?.core?.convertFileSrc;
    return typeof convert === 'function' ? convert(path) : 'asset://localhost/' + encodeURIComponent(path);
  }

  async replace(img: HTMLImageElement): Promise<void> {
    let picked: string | string[] | null;
    try {
      const dialog = this.win.__ORBITANE__?.dialog;
      if (!dialog) throw new Error('对话框不可用');
      picked = await dialog.open({ title: '选择图片进行替换', multiple: false, filters: [{ name: 'Images', extensions: IMAGE_TYPES }] });
    } catch (e) {
      this.win.alert('选择图片失败: ' + (e instanceof Error ? e.message : String(e)));
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    const name = baseName(path);
    img.src = this.assetUrl(path);
    img.removeAttribute(DELETED);
    img.setAttribute(NEW_NAME, name);
    img.setAttribute(NEW_PATH, path);
    this.newAssets.push({ name, path });
  }

  remove(img: HTMLImageElement): void {
    const r = img.getBoundingClientRect();
    img.setAttribute(DELETED, 'true');
    img.src = deletedPicture(r.width || img.width, r.height || img.height);
  }

  // The page as it is to be saved: without the editor's marks, styles and controls.
  cleanCopy(): string {
    const root = this.doc.documentElement.cloneNode(true) as HTMLElement;
    root.querySelectorAll(`img[${DELETED}]`).forEach((e) => e.remove());
    root.querySelectorAll(`#${BAR_ID}, #${TOOLBAR_ID}, #${STYLE_ID}`).forEach((e) => e.remove());
    root.querySelectorAll<HTMLElement>(`.${EDITED}`).forEach((e) => {
      e.removeAttribute('contenteditable');
      e.classList.remove(EDITED);
      if (!e.classList.length) e.removeAttribute('class');
    });
    root.querySelectorAll<HTMLImageElement>('img').forEach((img) => {
      const name = img.getAttribute(NEW_NAME);
      if (name) img.setAttribute('src', 'assets/' + name);
      else if (img.getAttribute('src')) img.setAttribute('src', portableSource(img.getAttribute('src')!));
      for (const a of [MARK, NEW_NAME, NEW_PATH]) img.removeAttribute(a);
      img.classList.remove(HOVER);
      if (!img.classList.length) img.removeAttribute('class');
    });
    return '<!DOCTYPE html>\n' + root.outerHTML;
  }

  async save(): Promise<void> {
    const path = this.kitePath;
    if (!path) {
      this.win.alert('保存失败：未获取到原始文件的有效存储路径。');
      return;
    }
    const invoke = this.win.__ORBITANE__?.core?.invoke;
    const html = this.cleanCopy();
    try {
      if (!invoke) throw new Error('不在 Orbitane 中运行');
      if (isPackage(path)) await invoke('update_kite_app_content', { kitePath: path, updatedHtml: html, newAssets: this.newAssets });
      else await invoke('write_applet_html', { path, content: html, newAssets: this.newAssets });
    } catch (e) {
      this.win.alert('保存修改失败: ' + (e instanceof Error ? e.message : String(e)));
      return;
    }
    this.win.alert('保存修改成功！');
    this.editing = false;
    this.win.location.reload();
  }

  cancel(): void {
    if (this.win.confirm('确认放弃所有未保存的修改？')) this.win.location.reload();
  }
}
