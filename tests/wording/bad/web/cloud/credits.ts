// A fixture of the wording check: each test below reads an error's words.
export const codeOf = (error: unknown) => /^([a-z_]+):/.exec(errorMessage(error));
export const givenUp = (message: string) => message.includes('image_request_not_found');
export const stopped = (error: Error) => error.message === runTexts.downloadFailed;
