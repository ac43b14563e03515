// The library item as the page holds it, and the shapes the library commands take and give.

export type LibraryItemType = 'image' | 'video' | 'text' | 'file';

export interface GlimraAiTag {
  name: string;
  category: string;
  confidence: number;
}

export interface GlimraProfile {
  itemId?: string;
  summary?: string;
  objects?: string[];
  category?: string;
  form?: { silhouette?: string[]; geometry?: string[]; proportion?: string[] };
  cmf?: { colors?: unknown[]; materials?: string[]; finishes?: string[] };
  style?: string[];
  interaction?: string[];
  scene?: string[];
  mood?: string[];
  userTags?: string[];
  userNotes?: string[];
  aiTags?: GlimraAiTag[];
  analyzedAt?: string;
  analysisVersion?: number;
  [key: string]: unknown;
}

export interface GlimraAnalysisFailure {
  attemptedAt: number;
  attempts: number;
  message: string;
}

export interface LibraryItem {
  id: string;
  type: LibraryItemType | string;
  name?: string;
  content?: string;
  url?: string;
  path?: string;
  thumbnail?: string;
  cover?: string;
  sourceUrl?: string;
  originalUrl?: string;
  pageUrl?: string;
  sourcePath?: string;
  originalPath?: string;
  isUrl?: boolean;
  isDirectory?: boolean;
  remark?: string;
  remarks?: string[];
  folderId?: string;
  isQuickAccess?: boolean;
  createdAt?: number;
  width?: number;
  height?: number;
  glimraProfile?: GlimraProfile;
  glimraAnalysisFailure?: GlimraAnalysisFailure;
  [key: string]: unknown;
}

export type StorageMode = 'initializing' | 'json' | 'sqlite';

/** Options of `list_assets` and `get_asset_count`, keyed as the command reads them. */
export interface AssetListOptions {
  library_id?: string;
  folder_id?: string;
  folder_ids?: string[];
  keyword?: string;
  file_type?: string;
  glimra_status?: string;
  quick_access?: boolean;
  rating?: number;
  tags?: string[];
  sort?: string;
  limit?: number;
  offset?: number;
}

/** The filter part of a query (no paging). */
export type AssetQuery = Omit<AssetListOptions, 'limit' | 'offset'>;

export interface FolderAssetCount {
  folderId: string | null;
  count: number;
}

export type LibraryTab = 'all' | 'image' | 'text' | 'video' | 'file' | 'calendar' | 'notes';

export interface MediaSize {
  width: number;
  height: number;
}
