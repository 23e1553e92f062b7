import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { i18n } from '../i18n';
import { actions, get } from '../state/store';
import { cancelRunningJob, requestProjectFolder, runUpdateAction } from '../state/ops';
import { decodeUpdate, decodeWorkflow } from '../model';
import { BusyVeil, UpdatePrompt } from '../ui/common';
import { installFake, tick } from './fakeBridge';

beforeEach(() => void i18n.changeLanguage('en'));
afterEach(() => cleanup());

describe('operations that only report', () => {
  it('keeps the old folder snapshot with the error text when the request fails', async () => {
    const b = installFake({ 'SystemService.GetProjectFolder': () => ({ path: '/p', source: 'saved', usable: true, error: '' }) });
    await requestProjectFolder(false);
    b.handlers['SystemService.SelectProjectFolder'] = () => {
      throw new Error('Server unavailable');
    };
    await requestProjectFolder(true);
    expect(get().projectPreferences).toEqual({ snapshot: { path: '/p', source: 'saved', usable: true, error: 'Server unavailable' }, busy: false });
  });

  it('ignores a folder selection while a project switch runs', async () => {
    const b = installFake({ 'SystemService.SelectProjectFolder': () => ({ path: '/q', usable: true }) });
    actions.patch({ projectSwitching: true });
    await requestProjectFolder(true);
    expect(b.called('SystemService.SelectProjectFolder')).toHaveLength(0);
  });

  it('reports a failed update action, re-reads the snapshot and clears the action', async () => {
    const b = installFake({
      'UpdaterService.Install': () => {
        throw new Error('update: install failed: disk full');
      },
      'UpdaterService.GetSnapshot': () => ({ revision: 9, status: 'error', ready: true, error: 'x' }),
    });
    await runUpdateAction('install');
    expect(get().updateActionError).toBe('The update failed.');
    expect(get().notices.at(-1)).toMatchObject({ message: 'The update failed.', details: 'update: install failed: disk full' });
    expect(get().update.revision).toBe(9);
    expect(get().updateAction).toBeNull();
    expect(b.called('UpdaterService.GetSnapshot')).toHaveLength(1);
  });

  it('pushes the cancel text when CancelJob fails', async () => {
    installFake({ 'StoreService.CancelJob': () => { throw new Error('store: no job is running'); } });
    await cancelRunningJob();
    expect(get().notices.at(-1)?.message).toBe('Could not cancel the operation.');
  });
});

describe('modal surfaces', () => {
  const wrap = (ui: React.ReactNode) => render(<I18nextProvider i18n={i18n}>{ui}</I18nextProvider>);

  it('keeps focus on the veil Cancel and cancels with Escape', async () => {
    const b = installFake({ 'StoreService.CancelJob': () => null, 'StoreService.GetSnapshot': () => ({}) });
    actions.setWorkflow(decodeWorkflow({ phase: 'working', mode: 'manual', clipIndex: -1, stage: 'splitting', jobID: 'j' }));
    wrap(<BusyVeil />);
    const cancel = screen.getByRole('button', { name: 'Cancel' });
    expect(document.activeElement).toBe(cancel);
    expect(screen.getByText('Finding natural cuts…')).toBeTruthy();
    fireEvent.keyDown(cancel, { key: 'Tab' });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(cancel, { key: 'Escape' });
    await tick();
    expect(b.called('StoreService.CancelJob')).toHaveLength(1);
  });

  it('does not veil a single-clip render', () => {
    installFake();
    actions.setWorkflow(decodeWorkflow({ phase: 'working', mode: 'manual', clipIndex: 2, stage: 'rendering', jobID: 'j' }));
    wrap(<BusyVeil />);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows the update prompt with focus on Cancel, and Escape defers', async () => {
    const b = installFake({ 'UpdaterService.Defer': () => ({ revision: 3, ready: true, deferred: true, status: 'ready' }) });
    act(() => actions.applyUpdate(decodeUpdate({ revision: 2, ready: true, status: 'ready', version: '1.4.0' })));
    wrap(<UpdatePrompt />);
    expect(screen.getByText('Tavrel 1.4.0 is ready. OK installs and restarts now. Cancel installs on the next startup.')).toBeTruthy();
    const cancel = screen.getByRole('button', { name: 'Cancel' });
    expect(document.activeElement).toBe(cancel);
    await act(async () => {
      fireEvent.keyDown(cancel, { key: 'Escape' });
      await tick();
    });
    expect(b.called('UpdaterService.Defer')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
