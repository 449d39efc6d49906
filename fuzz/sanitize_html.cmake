tavik_fuzzer(sanitize_html DEPS tavik_stdlib)
