// The page's own approval dialog for skills: one per page, mounted on first use; questions asked
// together are shown one after another, in the order asked.
import { createApp, defineComponent, h, shallowReactive } from 'vue';
import ApprovalModal from './ApprovalModal.vue';

interface Pending {
  title: string;
  message: string;
  answer: (allowed: boolean) => void;
}

export interface ApprovalDialog {
  // True when the user allowed it. The level is accepted for the system dialog's signature.
  showModal(title: string, message: string, level?: string): Promise<boolean>;
}

export function pageApprovalDialog(doc: Document = document): ApprovalDialog {
  const queue = shallowReactive<Pending[]>([]);
  let mounted = false;
  const mount = () => {
    if (mounted) return;
    mounted = true;
    const host = doc.createElement('div');
    host.dataset.approvalHost = '';
    doc.body.appendChild(host);
    const Host = defineComponent(() => () => {
      const top = queue[0];
      return h(ApprovalModal, {
        request: top ? { title: top.title, message: top.message } : null,
        onDecide: (allowed: boolean) => {
          const p = queue.shift();
          p?.answer(allowed);
        },
      });
    });
    createApp(Host).mount(host);
  };
  return {
    showModal(title, message) {
      mount();
      return new Promise<boolean>((answer) => queue.push({ title, message, answer }));
    },
  };
}
