// The card the mobrel shows for the first 15 seconds of a page: welcome, release notes and the
// disclaimer the user accepts by letting it run out or by its button.
import type { SyntheticEvent } from 'react';

import { CloseIcon } from '../../shared/icons';
import { releaseNotes } from '../settings/strings';
import { useAppVersion } from '../settings/updateChecker';
import { introTexts } from './strings';
import { INTRO_DURATION_MS } from './useStartupIntro';
import './intro.css';

export interface IntroCardProps {
  onEnd(userTriggered: boolean, accepting: boolean): void;
}

// Presses on the card never reach the page behind it.
const keep = (event: SyntheticEvent) => event.stopPropagation();

export function IntroCard({ onEnd }: IntroCardProps) {
  const version = useAppVersion() || introTexts.fallbackVersion;
  return (
    <div className="q-intro" data-mobrel-intro="" onPointerDown={keep} onMouseDown={keep} onClick={keep}>
      <div className="q-intro__backdrop" />
      <section className="q-intro__card" role="dialog" aria-modal="true" aria-labelledby="q-intro-title">
        <div
          className="q-intro__progress"
          data-intro-progress=""
          style={{ animationDuration: `${INTRO_DURATION_MS}ms` }}
        />
        <button
          type="button"
          className="q-dialog-close q-intro__close"
          title={introTexts.decline}
          aria-label={introTexts.decline}
          onClick={() => onEnd(true, false)}
        >
          <CloseIcon />
        </button>
        <div className="q-intro__welcome">{introTexts.welcome}</div>
        <h2 className="q-intro__title" id="q-intro-title">
          {introTexts.title(version)}
        </h2>
        <p className="q-intro__lead">{introTexts.lead}</p>
        <div className="q-intro__box">
          <h3>{introTexts.updatesTitle}</h3>
          <ul>
            {releaseNotes.map((note) => (
              <li key={note}>{note}</li>
            ))}
          </ul>
        </div>
        <div className="q-intro__box q-intro__box--disclaimer">
          <h3>{introTexts.disclaimerTitle}</h3>
          {introTexts.disclaimerLines.map((line) => (
            <p key={line}>{line}</p>
          ))}
        </div>
        <button type="button" className="q-intro__accept" onClick={() => onEnd(true, true)}>
          {introTexts.accept}
        </button>
      </section>
    </div>
  );
}
