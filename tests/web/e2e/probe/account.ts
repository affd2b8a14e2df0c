// A page with the account client alone, as a window of the program holds it: the tokens in the
// program's credential store, requests through its HTTP plug-in, the web view's named lock.
import { shellAccount } from '../../../../web/cloud/account';

const { auth, client } = shellAccount();
const api = {
  activate: (userId: string) => auth.activateUserTokens(userId),
  request: (path: string) => client.request(path),
  tokens: async () => ({ access: await auth.getAccessToken(), refresh: await auth.getRefreshToken() }),
};
(window as unknown as { __acct: typeof api }).__acct = api;
