// The chart library with only the charts the hover preview draws; loaded when a chart is first
// shown, not with the page.
import { BarChart, LineChart, PieChart, ScatterChart } from 'echarts/charts';
import { DataZoomComponent, GridComponent, TitleComponent, TooltipComponent } from 'echarts/components';
import * as echarts from 'echarts/core';
import { CanvasRenderer } from 'echarts/renderers';

echarts.use([BarChart, LineChart, PieChart, ScatterChart, DataZoomComponent, GridComponent, TitleComponent, TooltipComponent, CanvasRenderer]);

export const { init } = echarts;
