# Read after a recipe: what the check asks of it.
print-cmake:
	@printf '%s\n' $(SDK_CMAKE_FLAGS) $(CMAKE_OPTIONS)
print-cflags:
	@printf '%s\n' '$(TARGET_CXXFLAGS)'
prepare:
	$(Build/Prepare)
install-%:
	$(call Package/$*/install,$(PACKAGE_ROOT)/$*)
print-%:
	@printf '%s\n' '$($*)'
