export { KnowledgeBaseService, GLOBAL_PROJECT, type KnowledgeBaseDeps, type KbStatus } from './global_service';
export { KnowledgeGraphService, type KnowledgeStoreDeps, type KnowledgeBaseRow } from './store';
export { createKnowledgeBases, remoteKeyName, INDEX_TIMEOUT_TEXT, KNOWLEDGE_TIMINGS, type KnowledgeBases, type KnowledgeBasesDeps, type KnowledgeBaseEntry, type KnowledgeBaseInfo, type IndexProgress, type Persistence } from './records';
export { EpubIngestionService, type EpubIngestionDeps, type BookChapter, type EpubIngestResult } from './epub_ingestion';
export { validateRemoteConnection, testRemoteConnection, healthUrl, type HttpGet, type RemoteTestResult } from './remote';
export { chunkText } from './chunking';
export { saveGraphBatch } from './graph_batch';
export * from './types';
