// The whole page as a signed-in user with FFmpeg ready finds it, over the
// fake bridge: the snapshot `snap` loaded, at `path`.
import { render } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { App } from '../ui/App';
import { ConfirmDialog } from '../ui/confirm';
import { i18n } from '../i18n';
import { actions } from '../state/store';
import { decodeSnapshot, decodeToolchain } from '../model';
import { installFake } from './fakeBridge';

// `handlers` replace the defaults; `prepare` runs on the loaded store just
// before the page is drawn.
export function mountApp(
  path: string,
  snap: Record<string, unknown>,
  handlers: Record<string, (a: unknown[]) => unknown> = {},
  prepare?: () => void,
) {
  const b = installFake({
    'StoreService.GetSnapshot': () => snap,
    'StoreService.SetProject': () => null,
    'FFMPEGService.Probe': () => ({ durationMs: 60000, width: 1280, height: 720, fps: 25, hasAudio: true }),
    'PreviewService.Frame': () => ({ dataURL: '', geometry: {} }),
    'SystemService.MediaURL': () => '/media/x',
    ...handlers,
  });
  actions.setBootstrap('done');
  actions.sessionAuthenticated({ username: 'ann', expiresAt: '', revision: 1, warning: '' });
  actions.patch({ revisions: { auth: 1 } });
  actions.applyToolchain(decodeToolchain({ revision: 1, phase: 'ready', status: { ready: true } }));
  actions.applySnapshot(decodeSnapshot(snap));
  prepare?.();
  window.history.replaceState(null, '', path);
  render(
    <I18nextProvider i18n={i18n}>
      <App />
      <ConfirmDialog />
    </I18nextProvider>,
  );
  return b;
}
