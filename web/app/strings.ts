// Texts of the pages that load lazily, word for word.

export const lazyPageTexts = {
  glimraSpaceLoading: '正在打开Glimra空间…',
  threeSceneLoading: '正在载入 3D 视图…',
  threeSceneFailed: '3D 场景渲染失败。',
} as const;
