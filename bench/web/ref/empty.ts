// The least a page of the interface can be: Vue with Pinia, mounted, marked ready.
import { createApp, h } from 'vue';
import { createPinia } from 'pinia';

createApp({ render: () => h('p', 'Orbitane') }).use(createPinia()).mount('#app');
document.getElementById('app')!.setAttribute('data-app-ready', 'true');
