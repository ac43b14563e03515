import { describe, expect, it } from 'vitest';

import {
  findTaskObject,
  isCompleteStatus,
  parseAnswerText,
  readErrorText,
  readImageAddresses,
  readStatus,
  readTaskId,
  readVideoAddresses,
} from './answers';
import {
  CHAT_EVENT_STREAM,
  ERROR_ANSWERS,
  IMAGE_ANSWERS,
  NESTED_TASK_ANSWERS,
  STATUS_ANSWERS,
  VIDEO_ANSWERS,
  WORKER_START_EVENT,
} from './testdata/answers';

describe('answer readers', () => {
  it('reads event streams: several data lines give a list, one gives its value, other text is JSON or text', () => {
    const stream = parseAnswerText(CHAT_EVENT_STREAM);
    expect(Array.isArray(stream)).toBe(true);
    expect(readImageAddresses(stream)).toEqual(['https://cdn.example.test/out/a1.png']);
    expect(readTaskId(parseAnswerText(WORKER_START_EVENT))).toBe('t-901');
    expect(parseAnswerText('{"a":1}')).toEqual({ a: 1 });
    expect(parseAnswerText('plain words')).toBe('plain words');
  });

  it.each(NESTED_TASK_ANSWERS)('task id: %s', (_what, answer, id) => {
    expect(readTaskId(answer)).toBe(id);
  });

  it.each(STATUS_ANSWERS)('status: %s', (_what, answer, status) => {
    expect(readStatus(answer)).toBe(status);
  });

  it('an answer without any status counts as complete', () => {
    expect(isCompleteStatus(readStatus({ data: [] }))).toBe(true);
    expect(isCompleteStatus('running')).toBe(false);
  });

  it.each(ERROR_ANSWERS)('error text: %s', (_what, answer, text) => {
    expect(readErrorText(answer)).toBe(text);
  });

  it.each(IMAGE_ANSWERS)('image addresses: %s', (_what, answer, urls) => {
    expect(readImageAddresses(answer)).toEqual(urls);
  });

  it.each(VIDEO_ANSWERS)('video addresses: %s', (_what, answer, urls) => {
    expect(readVideoAddresses(answer)).toEqual(urls);
  });

  it('finds the task object by any id key, else gives the whole answer', () => {
    const answer = { list: [{ video_id: 'a', status: 'running' }, { 'Task-Id': 'b', status: 'failed' }] };
    expect(findTaskObject(answer, 'b')).toEqual({ 'Task-Id': 'b', status: 'failed' });
    expect(findTaskObject(answer, 'zz')).toBe(answer);
  });
});
