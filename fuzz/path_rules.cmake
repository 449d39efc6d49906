tavik_fuzzer(path_rules DEPS tavik_web)
