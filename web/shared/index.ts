// The shared module every page imports.
import './shared.css';

export * from './bridge';
export * from './calendar';
export * from './capabilities';
export * from './folders';
export * from './geometry';
export * from './icons';
export * from './notes';
export * from './paths';
export * from './RoundedSelect';
export * from './selectPlacement';
export * from './storage';
export * from './toast';
