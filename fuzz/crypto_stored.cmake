tavik_fuzzer(crypto_stored DEPS tavik_stdlib)
