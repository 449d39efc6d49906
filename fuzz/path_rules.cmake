tavik_fuzzer(path_rules DEPS tavik_road)
