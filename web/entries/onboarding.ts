import { bootPage } from '../pages/runtime/boot';

bootPage('onboarding');
