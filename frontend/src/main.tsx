import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import './index.css';
import { i18n } from './i18n';
import { App } from './ui/App';
import { ConfirmDialog } from './ui/confirm';
import { bootstrap } from './state/ops';
import { get } from './state/store';

document.documentElement.lang = get().locale;
void bootstrap();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      <App />
      <ConfirmDialog />
    </I18nextProvider>
  </StrictMode>,
);
