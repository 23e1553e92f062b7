// The test module image is added by tavrel_embed_module.
