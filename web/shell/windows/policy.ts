// The window policy: which windows are pre-created (alone or in a pool), which are exclusive
// (hide the main window while open), and what becomes of each when the main window goes to the
// tray.
import { SYSTEM_LABELS, windowTypeOf, type WindowType } from '../../pages/catalogue';

export type { WindowType };

export type Precreation = { kind: 'pool'; prefix: string; size: number } | { kind: 'single'; label: string };

export interface WindowPolicy {
  type: WindowType;
  precreation: Precreation;
  exclusive: boolean;
  keptWhenMainHidden: boolean;
  // A used single pre-created window when the main window is hidden (pools close theirs).
  usedOnMainHidden: 'hide' | 'close';
}

const single = (label: string): Precreation => ({ kind: 'single', label });
const pool = (prefix: string, size: number): Precreation => ({ kind: 'pool', prefix, size });

export const POLICIES: readonly WindowPolicy[] = [
  { type: 'aichat', precreation: single('aichat'), exclusive: true, keptWhenMainHidden: false, usedOnMainHidden: 'hide' },
  { type: 'flow-editor', precreation: pool('flow-editor-prewarm-', 1), exclusive: true, keptWhenMainHidden: false, usedOnMainHidden: 'close' },
  { type: 'workbench', precreation: pool('workbench-prewarm-', 2), exclusive: true, keptWhenMainHidden: false, usedOnMainHidden: 'close' },
  { type: 'loftchat', precreation: single('loftchat'), exclusive: false, keptWhenMainHidden: true, usedOnMainHidden: 'close' },
  { type: 'kitepopup', precreation: single('kitepopup'), exclusive: false, keptWhenMainHidden: true, usedOnMainHidden: 'close' },
  { type: 'hmi-popup', precreation: single('hmi-popup'), exclusive: false, keptWhenMainHidden: false, usedOnMainHidden: 'close' },
];

export function policyOf(type: WindowType): WindowPolicy {
  return POLICIES.find((p) => p.type === type)!;
}

export function policyOfLabel(label: string): WindowPolicy | null {
  const type = windowTypeOf(label);
  return type ? policyOf(type) : null;
}

// How many pre-created windows of a type are kept ready.
export function poolSize(type: WindowType): number {
  const p = policyOf(type).precreation;
  return p.kind === 'pool' ? p.size : 1;
}

// Whether a label is one of the type's pre-created windows.
export function isPrecreatedLabel(type: WindowType, label: string): boolean {
  const p = policyOf(type).precreation;
  return p.kind === 'pool' ? label.startsWith(p.prefix) : label === p.label;
}

export type WindowRole = 'main' | 'tray' | 'pooled' | 'single' | 'task' | 'unknown';

export function roleOf(label: string): WindowRole {
  if (label === 'main') return 'main';
  if (label === 'tray') return 'tray';
  const policy = policyOfLabel(label);
  if (!policy) return 'unknown';
  const p = policy.precreation;
  if (p.kind === 'pool' && label.startsWith(p.prefix)) return 'pooled';
  if (p.kind === 'single' && label === p.label) return 'single';
  return 'task';
}

export function isExclusiveLabel(label: string): boolean {
  return policyOfLabel(label)?.exclusive ?? false;
}

export function isSystemLabel(label: string): boolean {
  return SYSTEM_LABELS.includes(label);
}

export type MinimizeAction = 'keep' | 'hide' | 'close';

// What happens to a window when the main window is hidden to the tray. `used`: a pre-created
// window that an activation handed out. The sign-in and onboarding windows stay like the other
// system windows, which no clean-up closes.
export function minimizeAction(label: string, used: boolean): MinimizeAction {
  if (isSystemLabel(label)) return 'keep';
  const policy = policyOfLabel(label);
  if (policy?.keptWhenMainHidden) return 'keep';
  switch (roleOf(label)) {
    case 'pooled':
      return used ? 'close' : 'keep';
    case 'single':
      return used ? policy!.usedOnMainHidden : 'keep';
    default:
      return 'close';
  }
}
