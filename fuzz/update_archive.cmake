tavik_fuzzer(update_archive DEPS tavik_cli)
