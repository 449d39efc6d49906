tavik_fuzzer(update_manifest DEPS tavik_cli)
