Redoc.init('/openapi.json', {"disableSearch":true,"downloadDefinitionUrl":"/openapi.json","hideHostname":true}, document.getElementById('redoc'));
