tavik_fuzzer(env_file DEPS tavik_stdlib)
