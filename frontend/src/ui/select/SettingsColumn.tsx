import { useTranslation } from 'react-i18next';
import type { ProjectData } from '../../model';
import { useApp } from '../../state/store';
import { defaultOutputDir, fileName, fontFamilies } from '../../state/project';
import { usePicker } from '../common';
import { ChoiceList, NumberField } from '../fields';
import { Fieldset } from './Fieldset';
import { SourceBox } from './SourceBox';
import { update } from './edit';

// The project's settings: source, parameters, banner, subtitle style and
// output folder; every change is an edit of the project draft.
export function SettingsColumn({ project, failed }: { project: ProjectData; failed: boolean }) {
  const { t } = useTranslation();
  const targets = useApp((s) => s.translateTargets);
  const { open, pick } = usePicker();
  const b = project.banner;
  const st = project.subtitle;
  const defaultDir = defaultOutputDir(project.videoPath, project.name);
  return (
    <div className="grid gap-4">
      <SourceBox project={project} failed={failed} />
      <Fieldset legend={t('select.params.legend')}>
        <div>
          <label htmlFor="project-name" className="field-label">
            {t('select.params.name')}
          </label>
          <input
            id="project-name"
            className="field"
            placeholder={t('select.params.namePlaceholder')}
            value={project.name}
            onChange={(e) => void update((p) => ({ ...p, name: e.target.value }))}
          />
        </div>
        <NumberField
          id="project-target"
          label={t('select.params.targetTime')}
          value={project.targetTimeSec}
          min={1}
          max={86400}
          onChange={(v) => void update((p) => ({ ...p, targetTimeSec: v }))}
        />
        <div>
          <label id="project-translate-label" htmlFor="project-translate" className="field-label">
            {t('select.params.translateTo')}
          </label>
          <ChoiceList
            id="project-translate"
            labelledBy="project-translate-label"
            describedBy="project-translate-hint"
            value={project.translateTo}
            choices={[
              { value: '', label: t('select.params.noTranslation') },
              ...targets.map((tt) => ({ value: tt.code, label: tt.label, lang: tt.code })),
            ]}
            onChange={(v) => void update((p) => ({ ...p, translateTo: v }))}
          />
          <p id="project-translate-hint" className="mt-1 text-xs text-neutral-400">
            {t('select.params.translateToHint')}
          </p>
        </div>
      </Fieldset>
      <Fieldset legend={t('select.banner.legend')}>
        {b.imagePath ? (
          <>
            <p className="truncate text-sm text-neutral-200" title={b.imagePath}>
              {fileName(b.imagePath)}
            </p>
            <div className="grid grid-cols-3 gap-2">
              <NumberField id="banner-width" label={t('select.banner.width')} value={b.widthPct} min={1} max={100}
                onChange={(v) => void update((p) => ({ ...p, banner: { ...p.banner, widthPct: v } }))} />
              <NumberField id="banner-x" label={t('select.banner.x')} value={b.xPct} min={0} max={100} step={0.1} decimals={1}
                onChange={(v) => void update((p) => ({ ...p, banner: { ...p.banner, xPct: v } }))} />
              <NumberField id="banner-y" label={t('select.banner.y')} value={b.yPct} min={0} max={100} step={0.1} decimals={1}
                onChange={(v) => void update((p) => ({ ...p, banner: { ...p.banner, yPct: v } }))} />
            </div>
          </>
        ) : (
          <p className="text-sm text-neutral-400">{t('select.banner.empty')}</p>
        )}
        <div className="flex flex-wrap gap-2">
          <button
            type="button"
            className="btn"
            disabled={open !== null}
            onClick={async () => {
              const p = await pick('image', 'OpenImageFile');
              if (p) void update((pr) => ({ ...pr, banner: { ...pr.banner, imagePath: p } }));
            }}
          >
            {open === 'image' ? t('components.opening') : b.imagePath ? t('select.banner.change') : t('select.banner.choose')}
          </button>
          {b.imagePath && (
            <button type="button" className="btn btn-quiet"
              onClick={() => void update((p) => ({ ...p, banner: { ...p.banner, imagePath: '' } }))}>
              {t('select.banner.clear')}
            </button>
          )}
        </div>
      </Fieldset>
      <Fieldset legend={t('components.subtitleStyle')}>
        <div className="grid grid-cols-2 gap-2">
          <div>
            <label htmlFor="subtitle-font" className="field-label">
              {t('components.fontFamily')}
            </label>
            <select id="subtitle-font" className="field" value={st.fontFamily}
              onChange={(e) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, fontFamily: e.target.value } }))}>
              {(fontFamilies.includes(st.fontFamily) ? fontFamilies : [st.fontFamily, ...fontFamilies]).map((f) => (
                <option key={f} value={f}>
                  {f}
                </option>
              ))}
            </select>
          </div>
          <NumberField id="subtitle-size" label={t('components.fontSize')} value={st.fontSizePx} min={8} max={200}
            onChange={(v) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, fontSizePx: v } }))} />
          <NumberField id="subtitle-x" label={t('components.xPct')} value={st.xPct} min={0} max={100} step={0.1} decimals={1}
            onChange={(v) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, xPct: v } }))} />
          <NumberField id="subtitle-y" label={t('components.yPct')} value={st.yPct} min={0} max={100} step={0.1} decimals={1}
            onChange={(v) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, yPct: v } }))} />
          <div className="flex items-center gap-2">
            <input id="subtitle-color" type="color" value={st.colorHex || '#ffffff'}
              onChange={(e) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, colorHex: e.target.value } }))} />
            <label htmlFor="subtitle-color" className="text-sm text-neutral-300">
              {t('components.textColor')}
            </label>
          </div>
          <div className="flex items-center gap-2">
            <input id="subtitle-outline" type="color" value={st.outlineHex || '#000000'}
              onChange={(e) => void update((p) => ({ ...p, subtitle: { ...p.subtitle, outlineHex: e.target.value } }))} />
            <label htmlFor="subtitle-outline" className="text-sm text-neutral-300">
              {t('components.outlineColor')}
            </label>
          </div>
        </div>
        <p className="text-xs text-neutral-400">{t('components.subtitleDragHint')}</p>
      </Fieldset>
      <Fieldset legend={t('select.output.legend')}>
        <p className="break-all text-sm text-neutral-200">
          {project.outputDir || (defaultDir ? t('select.output.default', { dir: defaultDir }) : t('select.output.empty'))}
        </p>
        <div>
          <button
            type="button"
            className="btn"
            disabled={open !== null}
            onClick={async () => {
              const p = await pick('folder', 'SelectFolder');
              if (p) void update((pr) => ({ ...pr, outputDir: p }));
            }}
          >
            {open === 'folder' ? t('components.opening') : t('select.output.choose')}
          </button>
        </div>
      </Fieldset>
    </div>
  );
}
