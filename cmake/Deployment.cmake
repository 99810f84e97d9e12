# Deployment values of the maker's hosted services. They are build configuration:
# the defaults are placeholders under .example; a real build passes its own with -D.
set(NORVU_WEB_URL "https://app.norvu.example" CACHE STRING "the maker's web application (OAuth, credits)")
set(NORVU_API_URL "https://app.norvu.example/api/v1" CACHE STRING "the Tuvren API service")
set(NORVU_SUPABASE_URL "https://project.supabase.example" CACHE STRING "the hosted database project")
set(NORVU_SUPABASE_ANON_KEY "sb_publishable_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" CACHE STRING "the hosted project's publishable key")
set(NORVU_WEB_DOMAIN "norvu.example" CACHE STRING "the maker's domain (content-security policy wildcards)")

add_library(norvu_deployment INTERFACE)
target_compile_definitions(norvu_deployment INTERFACE
  NORVU_DEFAULT_WEB_URL="${NORVU_WEB_URL}"
  NORVU_DEFAULT_API_URL="${NORVU_API_URL}"
  NORVU_DEFAULT_SUPABASE_URL="${NORVU_SUPABASE_URL}"
  NORVU_DEFAULT_SUPABASE_ANON_KEY="${NORVU_SUPABASE_ANON_KEY}"
  NORVU_WEB_DOMAIN="${NORVU_WEB_DOMAIN}")
