import { describe, expect, it } from 'vitest';

import {
  errorText,
  isAuthenticationError,
  isBusyError,
  isFailoverError,
  isModelOverload,
  isProtocolMismatch,
  isTransientError,
} from './errors';

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['a string', 'boom', 'boom'],
    ['an Error', new Error('bad'), 'bad'],
    ['error text field', { error: 'e1', message: 'm' }, 'e1'],
    ['message', { message: 'm2' }, 'm2'],
    ['nested error object', { error: { message: 'inner' } }, 'inner'],
    ['nested detail', { error: { detail: 'd' } }, 'd'],
    ['error_description', { error_description: 'desc' }, 'desc'],
    ['other objects as JSON', { code: 7 }, '{"code":7}'],
    ['nothing', undefined, 'Unknown error'],
  ])('%s', (_what, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

// Each row: text, and whether it is authentication, transient, busy, fail-over.
const CLASSES: ReadonlyArray<[string, boolean, boolean, boolean, boolean]> = [
  ['HTTP 401 Unauthorized', true, false, false, true],
  ['invalid api key provided', true, false, false, true],
  ['HTTP 502 Bad Gateway', false, true, false, true],
  ['error sending request for url', false, true, false, false],
  ['请求超时', false, true, false, false],
  ['HTTP 429 Too Many Requests', false, false, true, true],
  ['status code: 503', false, true, true, true],
  ['upstream server is overloaded, try later', false, false, true, true],
  ['capacity of this pool is currently full', false, false, true, true],
  ['渠道繁忙，请稍后', false, false, true, true],
  ['暂无可用算力', false, false, true, true],
  ['HTTP 400 bad request', false, false, false, true],
  ['provider_model_family_mismatch: 模型不匹配', false, false, false, true],
  ['insufficient_credits: 余额不足', false, false, false, true],
  ['The model gpt-x does not exist or is not found', false, false, false, true],
  ['源文件不存在', false, false, false, true],
  ['prompt contains forbidden words', false, false, false, true],
  ['内容审核未通过', false, false, false, false],
];

describe('error classes', () => {
  it.each(CLASSES)('%s', (text, auth, transient, busy, failover) => {
    expect([isAuthenticationError(text), isTransientError(text), isBusyError(text), isFailoverError(text)]).toEqual([
      auth,
      transient,
      busy,
      failover,
    ]);
  });

  it.each<[string, boolean]>([
    ['TASK_MODEL_OVERLOAD', true],
    ['model-overload', true],
    ['模型排队中', true],
    ['quota exceeded', false],
  ])('model overload: %s', (text, expected) => {
    expect(isModelOverload(text)).toBe(expected);
  });

  it.each<[string, boolean]>([
    ['HTTP 404 Not Found', true],
    ['status code 405', true],
    ['no route matched with those values', true],
    ['接口不存在', true],
    ['不支持该端点', true],
    ['HTTP 400', false],
  ])('protocol mismatch: %s', (text, expected) => {
    expect(isProtocolMismatch(text)).toBe(expected);
  });
});
