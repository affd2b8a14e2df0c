// The question for a sign-in link that this program did not ask for: one at a time, answered in
// the main window's dialog.
import { reactive } from 'vue';

export const signInQuestion = reactive({ visible: false, nickname: '', account: '', kind: 'callback' as 'callback' | 'import' });
let answer: ((yes: boolean) => void) | null = null;

export function askSignIn(user: { nickname?: string; email?: string; phone?: string; id: string }, kind: 'callback' | 'import'): Promise<boolean> {
  answer?.(false);
  Object.assign(signInQuestion, { visible: true, nickname: user.nickname || user.id, account: user.email || user.phone || user.id, kind });
  return new Promise((resolve) => (answer = resolve));
}

export function answerSignIn(yes: boolean): void {
  signInQuestion.visible = false;
  const a = answer;
  answer = null;
  a?.(yes);
}
