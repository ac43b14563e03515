// Error texts of the generation client and the classes the candidate loop and the roads test.

/** The words of any failure: a text, an Error's message, an answer's error field or its JSON. */
export function errorText(error: unknown): string {
  if (error === null || error === undefined) return 'Unknown error';
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (typeof error === 'object') {
    const e = error as Record<string, unknown>;
    if (typeof e.error === 'string') return e.error;
    if (typeof e.message === 'string') return e.message;
    if (typeof e.msg === 'string') return e.msg;
    if (e.error && typeof e.error === 'object') {
      const inner = e.error as Record<string, unknown>;
      if (typeof inner.message === 'string') return inner.message;
      if (typeof inner.detail === 'string') return inner.detail;
    }
    if (typeof e.error_description === 'string') return e.error_description;
    if (typeof e.detail === 'string') return e.detail;
    try {
      return JSON.stringify(error);
    } catch {
      return 'Unknown error';
    }
  }
  return String(error);
}

export function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(errorText(error));
}

const text = (error: unknown) => errorText(error);

const STATUS = (codes: string) => new RegExp(`(?:http\\s*|status(?:[ _]?code)?\\s*[=:]?\\s*)(?:${codes})\\b`, 'i');

export function isAuthenticationError(error: unknown): boolean {
  return /(?:^|[^0-9])(?:http\s*)?401(?:[^0-9]|$)|unauthorized|invalid api key|invalid token/i.test(text(error));
}

export function isTransientError(error: unknown): boolean {
  const t = text(error);
  return (
    /http\s*5\d\d\b|status(?:[ _]?code)?\s*[=:]?\s*5\d\d\b/i.test(t) ||
    /internal server error|bad gateway|service unavailable|gateway timeout|connection|error sending request|time ?out|timed out|network|\bdns\b|reset|closed/i.test(
      t,
    ) ||
    /连接|超时|断开/.test(t)
  );
}

const BUSY_TEXT = [
  /(?:compute|server|system|service|resource)s?\s*(?:is\s*|are\s*)?(?:busy|overloaded|exhausted|unavailable)/i,
  /(?:capacity|resources?).{0,80}?(?:full|busy|exhausted|unavailable|insufficient)/i,
  /temporarily unavailable/i,
  /no available (?:worker|resource|capacity)/i,
  /算力紧张|算力不足|算力已满|暂无可用算力|资源不足|排队已满/,
  /(?:系统|服务器|服务|资源|渠道).{0,4}(?:繁忙|拥堵|过载)/,
];

export function isBusyError(error: unknown): boolean {
  const t = text(error);
  return STATUS('429|503|529').test(t) || BUSY_TEXT.some((r) => r.test(t));
}

const FAILOVER_TEXT = [
  /provider_model_family_mismatch/i,
  /insufficient[ _]?(?:credits|balance)/i,
  /quota[ _]?(?:exceeded|insufficient)/i,
  /provider_unavailable|provider_auth_failed|invalid api key|authentication failed|unauthorized|forbidden/i,
  /model.{0,80}?(?:not found|unsupported|not supported|unavailable)|(?:not found|unsupported|not supported|unavailable).{0,80}?model/i,
  /invalid (?:provided|reference|input) image/i,
  /operation copy failed|copy operation failed|source path does not exist|no such file|file (?:does not|doesn't) exist|file not found/i,
  /余额不足|额度不足|渠道不可用|渠道鉴权失败|源文件不存在|文件复制失败|文件不存在|文件未找到/,
];

export function isFailoverError(error: unknown): boolean {
  const t = text(error);
  return (
    STATUS('400|401|402|403|404|408|422|429|500|502|503|504|529').test(t) ||
    isBusyError(t) ||
    FAILOVER_TEXT.some((r) => r.test(t))
  );
}

export function isModelOverload(error: unknown): boolean {
  const t = text(error);
  return /TASK_MODEL_OVERLOAD|model[ _-]?overload|overload/i.test(t) || /模型.{0,6}(?:繁忙|过载|拥挤|排队)/.test(t);
}

export function isProtocolMismatch(error: unknown): boolean {
  const t = text(error);
  return (
    /(?:http|status(?: code)?).{0,8}?(?:404|405|501)/i.test(t) ||
    /method not allowed|no route matched|cannot post|unsupported endpoint|endpoint not (?:found|supported)|route not found|not implemented/i.test(
      t,
    ) ||
    /(?:路由|接口|端点).{0,24}?(?:不存在|未找到|不支持|未实现)|(?:不存在|未找到|不支持|未实现).{0,24}?(?:路由|接口|端点)/.test(t)
  );
}

export function isTimeoutText(error: unknown): boolean {
  return /time ?out|timed out|超时/i.test(text(error));
}

/** The HTTP status an error names ("HTTP 502", "status code: 502"), or null. */
export function httpStatusOf(error: unknown): number | null {
  const m = /(?:http\s*|status(?:[ _]?code)?\s*[=:]?\s*)([1-5]\d\d)\b/i.exec(text(error));
  return m ? Number(m[1]) : null;
}
