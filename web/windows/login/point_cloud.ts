// The login window's background: the product name as a cloud of points that breathe in depth,
// move away from the mouse and light up near it. Drawn on a 2D canvas with a simple perspective.
export const CLOUD = {
  text: 'ORBITANE',
  canvas: { width: 1000, height: 250 },
  font: '900 130px system-ui, sans-serif',
  step: 4,
  alphaMin: 128,
  radius: 160,
  push: 40,
  lift: 60,
  follow: 0.08,
  lightFollow: 0.15,
  size: 2.8,
  from: [0x33, 0x41, 0x55],
  to: [0x7c, 0x3a, 0xed],
};

export interface CloudPoint {
  x: number;
  y: number;
  phase: number;
  cx: number;
  cy: number;
  cz: number;
  light: number;
}

// Every fourth pixel in both directions whose opacity exceeds 128, centred on the origin.
export function sampleText(ctx: CanvasRenderingContext2D): CloudPoint[] {
  const { width, height } = CLOUD.canvas;
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = '#000';
  ctx.font = CLOUD.font;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(CLOUD.text, width / 2, height / 2);
  const data = ctx.getImageData(0, 0, width, height).data;
  const out: CloudPoint[] = [];
  for (let y = 0; y < height; y += CLOUD.step) {
    for (let x = 0; x < width; x += CLOUD.step) {
      if (data[(y * width + x) * 4 + 3] > CLOUD.alphaMin) {
        const px = x - width / 2;
        const py = y - height / 2;
        out.push({ x: px, y: py, phase: Math.random() * Math.PI * 2, cx: px, cy: py, cz: 0, light: 0 });
      }
    }
  }
  return out;
}

const smoothstep = (t: number) => (t <= 0 ? 0 : t >= 1 ? 1 : t * t * (3 - 2 * t));

// Moves each point towards its target for time `t` (s) and the mouse (in cloud coordinates, or
// null when it left the window).
export function stepPoints(points: CloudPoint[], t: number, mouse: { x: number; y: number } | null): void {
  for (const p of points) {
    let tx = p.x;
    let ty = p.y;
    let tz = 4 * Math.sin(1.5 * t + 0.01 * p.x + 0.01 * p.y + p.phase / 2);
    let light = 0;
    if (mouse) {
      const dx = p.x - mouse.x;
      const dy = p.y - mouse.y;
      const d = Math.hypot(dx, dy);
      if (d < CLOUD.radius) {
        const s = smoothstep((CLOUD.radius - d) / CLOUD.radius);
        const n = d || 1;
        tx += (dx / n) * CLOUD.push * s;
        ty += (dy / n) * CLOUD.push * s;
        tz += CLOUD.lift * s;
        light = s;
      }
    }
    p.cx += (tx - p.cx) * CLOUD.follow;
    p.cy += (ty - p.cy) * CLOUD.follow;
    p.cz += (tz - p.cz) * CLOUD.follow;
    p.light += (light - p.light) * CLOUD.lightFollow;
  }
}

function colour(light: number): string {
  const c = CLOUD.from.map((f, i) => Math.round(f + (CLOUD.to[i] - f) * light));
  return `rgba(${c[0]},${c[1]},${c[2]},${(0.85 + 0.1 * light).toFixed(3)})`;
}

// Runs the animation on `canvas` until the returned function is called.
export function runPointCloud(canvas: HTMLCanvasElement): () => void {
  const sampler = document.createElement('canvas');
  sampler.width = CLOUD.canvas.width;
  sampler.height = CLOUD.canvas.height;
  const sctx = sampler.getContext('2d', { willReadFrequently: true });
  const ctx = canvas.getContext('2d');
  if (!sctx || !ctx) return () => {};
  const points = sampleText(sctx);
  let mouse: { x: number; y: number } | null = null;
  let frame = 0;
  const ratio = () => window.devicePixelRatio || 1;
  const scale = () => Math.min(1, (canvas.clientWidth * 0.8) / CLOUD.canvas.width);
  const onMove = (e: MouseEvent) => {
    const r = canvas.getBoundingClientRect();
    const s = scale();
    mouse = { x: (e.clientX - r.left - r.width / 2) / s, y: (e.clientY - r.top - r.height / 2) / s };
  };
  const onLeave = () => (mouse = null);
  window.addEventListener('mousemove', onMove);
  document.addEventListener('mouseleave', onLeave);
  const draw = (ms: number) => {
    const pr = ratio();
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * pr) || canvas.height !== Math.round(h * pr)) {
      canvas.width = Math.round(w * pr);
      canvas.height = Math.round(h * pr);
    }
    stepPoints(points, ms / 1000, mouse);
    ctx.setTransform(pr, 0, 0, pr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const s = scale();
    const size = CLOUD.size * (pr > 2 ? pr / 2 : 1);
    for (const p of points) {
      const persp = 600 / (600 - p.cz);
      ctx.fillStyle = colour(p.light);
      ctx.fillRect(w / 2 + p.cx * s * persp - size / 2, h / 2 + p.cy * s * persp - size / 2, size, size);
    }
    frame = requestAnimationFrame(draw);
  };
  frame = requestAnimationFrame(draw);
  return () => {
    cancelAnimationFrame(frame);
    window.removeEventListener('mousemove', onMove);
    document.removeEventListener('mouseleave', onLeave);
  };
}
