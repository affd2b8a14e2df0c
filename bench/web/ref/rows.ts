// A bare page building the rows its address asks for (`rows=N`): Vue with Pinia, one element per
// row with its index and title, marked ready.
import { createApp, h } from 'vue';
import { createPinia } from 'pinia';

const n = Number(new URLSearchParams(location.search).get('rows') ?? 0);
const rows = Array.from({ length: n }, (_, i) => ({ i, title: `节点 ${i + 1}` }));
createApp({ render: () => h('ol', rows.map((r) => h('li', { key: r.i, 'data-row': r.i }, r.title))) }).use(createPinia()).mount('#app');
document.getElementById('app')!.setAttribute('data-app-ready', 'true');
