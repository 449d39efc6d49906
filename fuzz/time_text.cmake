tavik_fuzzer(time_text DEPS tavik_stdlib)
