export { AssetLoader, assetLimits, latestFlowKbId, uploadedPath, type AssetLoaderDeps, type FlowKnowledge, type LoadedResource, type StoredAsset } from './loader';
export { documentText, knowledgeText, HEAVY_EXTENSIONS, TEXT_EXTENSIONS, type DocumentDeps } from './documents';
export { chunkWindows, retrievalChunks, inBatches, CHUNK_SIZE, CHUNK_STEP, CHUNK_BATCH, type RetrievalChunk } from './chunking';
export { displayName, extensionOf, fileNameOf, braceNames, isAppOutput, isScriptOutput, isNodeOutput, isKnowledgeBase } from './names';
