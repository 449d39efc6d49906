tavik_fuzzer(web_sniff DEPS tavik_road)
