// One collapsible section of the settings panel.
import type { ReactNode } from 'react';

import { ChevronDownIcon } from '../../shared/icons';
import type { SettingsSection as SectionId } from '../panels';

export interface SettingsSectionProps {
  id: SectionId;
  title: string;
  expanded: boolean;
  onToggle(): void;
  children?: ReactNode;
}

export function SettingsSection({ id, title, expanded, onToggle, children }: SettingsSectionProps) {
  return (
    <section
      className="q-settings__section"
      data-settings-section={id}
      data-expanded={expanded ? 'true' : 'false'}
    >
      <button
        type="button"
        className="q-settings__section-header"
        aria-expanded={expanded}
        onClick={onToggle}
      >
        <span>{title}</span>
        <ChevronDownIcon className="q-settings__chevron" />
      </button>
      <div className="q-settings__section-body" hidden={!expanded}>
        {expanded && children}
      </div>
    </section>
  );
}
