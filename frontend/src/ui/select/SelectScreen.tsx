import { useTranslation } from 'react-i18next';
import { call } from '../../bridge/client';
import { actions, get, useApp } from '../../state/store';
import { allResultsCurrent, hasResults, isBusy } from '../../state/derived';
import { editProject, flushEdits, runStoreAction } from '../../state/ops';
import { defaultOutputDir, projectProblems, shownProject } from '../../state/project';
import { ScreenHeading } from '../common';
import { SettingsColumn } from './SettingsColumn';
import { Preview } from './Preview';
import { useProbe } from './useProbe';

export function SelectScreen() {
  const { t } = useTranslation();
  const project = useApp(shownProject);
  const busy = useApp(isBusy);
  const starting = useApp((s) => s.selection.starting);
  const results = useApp(hasResults);
  const current = useApp(allResultsCurrent);
  const failed = useProbe(project.videoPath);
  const media = useApp((s) => (s.selection.probing ? null : s.selection.mediaInfo));
  const problems = projectProblems(project, media);
  const disabled = problems.length > 0 || busy || starting || current;

  const start = async () => {
    if (get().selection.starting) return;
    actions.patch((s) => ({ selection: { ...s.selection, starting: true } }));
    try {
      const cur = shownProject(get());
      const dir = cur.outputDir || defaultOutputDir(cur.videoPath, cur.name);
      await editProject({ ...cur, outputDir: dir }, true);
      await flushEdits();
      await runStoreAction('pipeline: start', () => call('StoreService', 'StartPipeline'));
    } catch {
      /* noticed */
    } finally {
      actions.patch((s) => ({ selection: { ...s.selection, starting: false } }));
    }
  };

  return (
    <div>
      <ScreenHeading ns="select" />
      <div className="grid gap-6 lg:grid-cols-[minmax(0,1fr)_360px]">
        <fieldset disabled={busy || starting} className="min-w-0">
          <SettingsColumn project={project} failed={failed} />
        </fieldset>
        <div className="lg:sticky lg:top-0 lg:self-start">
          <Preview project={project} disabled={busy || starting} />
        </div>
      </div>
      <footer className="sticky bottom-0 mt-6 flex items-center gap-4 border-t border-neutral-800 bg-shell/95 py-4">
        <p className={`flex-1 text-sm ${problems.length ? 'text-amber-300' : 'text-neutral-400'}`} aria-live="polite">
          {problems.length ? t(problems[0]) : current ? t('select.resultsReady') : t('select.tagline')}
        </p>
        <button type="button" className="btn btn-primary px-5" disabled={disabled} onClick={() => void start()}>
          {starting ? t('select.starting') : results ? t('select.continue') : t('select.start')}
        </button>
      </footer>
    </div>
  );
}
