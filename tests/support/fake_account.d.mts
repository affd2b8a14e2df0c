// A fake of the maker's account service on a loopback port, for the interface's tests: the
// sign-in page that hands tokens back as an "orbitane://auth/callback" link, the user record, the
// token refresh (rotating, counted), sign-out, the component catalogue, and failures on demand.
// Later features add their routes with `route`. Tokens are standard Base64 ("+", "/", "=").
import type { ServerResponse } from 'node:http';
import type { UserRecord } from '../../web/cloud/auth_service';

export type FakeUser = UserRecord;

// How `/api/user/me` answers: the record, a kicked device, an expired token (a plain 401, so the
// client refreshes), a server error, no answer at all, or a body that is not JSON.
export type MeMode = 'ok' | 'kicked' | 'expired' | 'fail500' | 'hang' | 'notjson';
// How `/api/auth/refresh` answers: a new pair, a new access token only, or a refusal.
export type RefreshMode = 'rotate' | 'access-only' | 'refuse401' | 'refuse403';

export interface FakeRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  bearer: string | null;
  body: string;
}

export type Handler = (req: FakeRequest, res: ServerResponse) => void | Promise<void>;

export interface FakeAccount {
  readonly base: string;
  user: FakeUser;
  me: MeMode;
  refresh: RefreshMode;
  // Held before the refresh answers (lets two windows' 401s overlap).
  refreshDelayMs: number;
  // The catalogue `/api/components/base` answers; null answers 500.
  components: unknown[] | null;
  // The rows `/api/sync/flows/diff` answers, and the bodies it was posted.
  flowDiffs: { localFlowId: string; status: string; flowName?: string; cloudVersion?: number }[];
  diffBodies: string[];
  // What `/api/desktop/home-config` answers as its data; null answers a failure.
  homeConfig: { banners?: unknown[]; articles?: unknown[]; trendingApps?: unknown[] } | null;
  readonly counts: { login: number; me: number; refresh: number; logout: number };
  // Every request, in order (method and path).
  readonly requests: string[];
  // The tokens now valid.
  tokens(): { access: string; refresh: string };
  // A fresh valid pair, as a sign-in gives (the old pair stays valid until it is rotated away).
  issue(): { access: string; refresh: string };
  // The current access token stops being accepted (as at its expiry); the refresh token still works.
  expireAccess(): void;
  // Every call with a token now answers 401 DEVICE_KICKED.
  kick(): void;
  // The sign-in callback link the sign-in page sends for a new pair.
  callbackLink(pair?: { access: string; refresh: string }): string;
  // Whether `token` is an accepted access token.
  accepts(token: string | null): boolean;
  // A route of a later feature, as "METHOD /path"; it answers only a valid token.
  route(key: string, handler: Handler): void;
  close(): Promise<void>;
}

export function startFakeAccount(): Promise<FakeAccount>;
