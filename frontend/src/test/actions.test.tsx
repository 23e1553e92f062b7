import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { i18n } from '../i18n';
import { actions, get } from '../state/store';
import { cancelRunningJob, requestProjectFolder, runUpdateAction, startEventBridge } from '../state/ops';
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

  it.each([
    ['a count-down from earlier runs', { pct: 0.75, stepMs: 120000, leftMs: 40000, waiting: false }, 75, 'Transcribing… 2:00 elapsed, about 40 s left'],
    ['a wait past the estimate', { pct: 0.85, stepMs: 250000, leftMs: 0, waiting: true }, 85, 'Waiting for the speech service… 4:10'],
  ])('shows the bar and the words of one estimate: %s', (_n, over, bar, words) => {
    const b = installFake({ 'StoreService.GetSnapshot': () => ({}) });
    startEventBridge();
    b.emit('workflow:updated', { revision: 50, data: { revision: 50, phase: 'working', mode: 'automatic', clipIndex: -1, stage: 'extraction', jobID: 'jv' } });
    b.emit('job:progress', { jobID: 'jv', runID: '', stage: 'extraction', pct: 0.45, clipPct: 0.45, message: 'extracting audio', clipIndex: 0 });
    b.emit('job:progress', { jobID: 'jv', runID: '', stage: 'extraction', clipPct: over.pct, message: 'transcribing', clipIndex: 0, ...over });
    wrap(<BusyVeil />);
    expect(screen.getByRole('status').textContent).toBe(words);
    const shown = Number(screen.getByRole('progressbar', { name: 'Progress' }).getAttribute('aria-valuenow'));
    expect(shown).toBe(bar);
    if (over.leftMs) {
      // The step's part of the bar (45–85 %) is filled as far as its time has gone.
      expect((shown / 100 - 0.45) / 0.4).toBeCloseTo(over.stepMs / (over.stepMs + over.leftMs), 2);
    }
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
