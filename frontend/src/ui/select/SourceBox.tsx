import { useTranslation } from 'react-i18next';
import type { ProjectData } from '../../model';
import { useApp } from '../../state/store';
import { fileName } from '../../state/project';
import { formatDuration } from '../../state/clock';
import { usePicker } from '../common';
import { Fieldset } from './Fieldset';
import { changeSource } from './edit';

// The source video: its name and what the probe found, and the buttons
// that choose, change or clear it.
export function SourceBox({ project, failed }: { project: ProjectData; failed: boolean }) {
  const { t } = useTranslation();
  const sel = useApp((s) => s.selection);
  const { open, pick } = usePicker();
  let detail: string;
  if (!project.videoPath) detail = t('select.source.empty');
  else if (sel.probing) detail = t('select.source.probing');
  else if (sel.mediaInfo) {
    const m = sel.mediaInfo;
    const size = m.width > 0 && m.height > 0 ? ` · ${m.width}×${m.height}` : '';
    detail = `${formatDuration(m.durationMs)}${size}${m.hasAudio ? '' : ` · ${t('select.source.noAudio')}`}`;
  } else if (failed) detail = t('select.source.unreadable');
  else detail = '';
  return (
    <Fieldset legend={t('select.source.legend')}>
      <div className="min-w-0">
        {project.videoPath && (
          <p className="truncate font-medium text-neutral-100" title={project.videoPath}>
            {fileName(project.videoPath)}
          </p>
        )}
        <p className="text-sm text-neutral-400" aria-live="polite">
          {detail}
        </p>
      </div>
      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          className="btn"
          disabled={open !== null}
          onClick={async (e) => {
            const opener = e.currentTarget;
            const p = await pick('video', 'OpenVideoFile');
            if (p) await changeSource(p, opener);
          }}
        >
          {open === 'video' ? t('components.opening') : project.videoPath ? t('select.source.change') : t('select.source.choose')}
        </button>
        {project.videoPath && (
          <button type="button" className="btn btn-quiet" onClick={(e) => void changeSource('', e.currentTarget)}>
            {t('select.source.clear')}
          </button>
        )}
      </div>
    </Fieldset>
  );
}
