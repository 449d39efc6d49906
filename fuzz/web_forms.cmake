tavik_fuzzer(web_forms DEPS tavik_road)
