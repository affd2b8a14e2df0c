// The empty Vue + Pinia page, showing one icon through the pages' icon component.
import { createApp, h } from 'vue';
import { createPinia } from 'pinia';
import { Icon } from '../../../web/pages/widgets/Icon';

createApp({ render: () => h('p', [h(Icon, { icon: 'ph:star', width: 20 }), 'Orbitane']) })
  .use(createPinia())
  .mount('#app');
document.getElementById('app')!.setAttribute('data-app-ready', 'true');
