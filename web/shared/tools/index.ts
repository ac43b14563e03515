// The tool protocol chat and the agent share: definitions, registration, checks, risk and runs.
export * from './approval';
export * from './catalogue';
export * from './registry';
export * from './toolSchema';
