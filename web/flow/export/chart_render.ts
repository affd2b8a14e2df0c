// A chart drawn into a detached canvas at twice its pixel size, on white.
import * as echarts from 'echarts';

export async function renderChartPng(option: object, width: number, height: number): Promise<Uint8Array | null> {
  const box = document.createElement('div');
  box.style.cssText = `position:fixed;left:-10000px;top:0;width:${width}px;height:${height}px;`;
  document.body.appendChild(box);
  const chart = echarts.init(box, null, { renderer: 'canvas', width, height, devicePixelRatio: 2 });
  try {
    chart.setOption(option as echarts.EChartsCoreOption);
    const url = chart.getDataURL({ type: 'png', pixelRatio: 2, backgroundColor: '#ffffff' });
    const b64 = url.slice(url.indexOf(',') + 1);
    return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  } finally {
    chart.dispose();
    box.remove();
  }
}
