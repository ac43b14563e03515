// The board's timings are the page's (the chat and the agent record theirs there too).
export { noteSpan, recordingTimings, timed, type TimingEntry } from '../shared/timings';
