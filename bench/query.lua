-- wrk: POST one question to the query endpoint.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("QUESTION_JSON")
